"""``config`` as quillfern_evaluate imports it: the package's settings module
itself (``quillfern_deploy.settings``), under this name too.

The module reads ``_CLEAN_IP`` at every call, and the commands rebind it
(and ``STORE_PATH``) while they run; one module object under both names
keeps a rebinding on either visible to both.
"""

import sys

from quillfern_deploy import settings

sys.modules[__name__] = settings
