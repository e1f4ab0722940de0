"""``python -m quillfern_deploy``: see ``quillfern_deploy.cli``."""

import sys

from quillfern_deploy.cli import main

if __name__ == "__main__":
    sys.exit(main())
