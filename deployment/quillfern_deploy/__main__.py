"""``python -m quillfern_deploy``: see ``quillfern_deploy.cli``."""

import sys

from quillfern_deploy.launch import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m quillfern_deploy"))
