"""``AANN_SF_SBSRB`` as quillfern_evaluate imports it: the detection routine
and the network math of ``quillfern_deploy.models.network``."""

from quillfern_deploy.models.network import *  # noqa: F401,F403
from quillfern_deploy.models.network import __all__  # noqa: F401
