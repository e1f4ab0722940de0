"""The commands of ``quillfern-deploy``, one module each, in the order a user meets them."""

from typing import Dict, List

from quillfern_deploy.commands.base import Command
from quillfern_deploy.commands.batch import BatchCommand, BatchExportCommand, MakeFleetCommand
from quillfern_deploy.commands.evaluate import DemoCommand, RunCommand
from quillfern_deploy.commands.example import ExampleCommand
from quillfern_deploy.commands.import_files import ImportCommand
from quillfern_deploy.commands.models import ModelsCommand
from quillfern_deploy.commands.replay import ReplayCommand
from quillfern_deploy.commands.seed import SeedCommand
from quillfern_deploy.commands.serve import ServeCommand
from quillfern_deploy.commands.studies import ScenariosCommand, SweepCommand
from quillfern_deploy.commands.train import TrainCommand

# a plant's own data first (import, train, look, test, study), then the service
# and fleets, then the demo plant and the walk-through
COMMANDS: List[Command] = [
    ImportCommand(),
    TrainCommand(),
    ModelsCommand(),
    RunCommand(),
    ScenariosCommand(),
    SweepCommand(),
    ReplayCommand(),
    ServeCommand(),
    BatchCommand(),
    DemoCommand(),
    SeedCommand(),
    ExampleCommand(),
]

# ``batch export`` and ``batch make-fleet``: parsers of their own, since ``batch`` takes a file first
BATCH_ACTIONS: Dict[str, Command] = {"export": BatchExportCommand(), "make-fleet": MakeFleetCommand()}
