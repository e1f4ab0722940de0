"""``train``: an AANN trained on the store's samples and stored with its limits and PCA baseline."""

from quillfern_deploy import tasks
from quillfern_deploy.cleaning import settings as cleaning
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress, add_seed, add_store, share_type
from quillfern_deploy.errors import UserError
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import offsets
from quillfern_deploy.models import trainer


def periods_of(text):
    """``--period`` START,END[;START,END...] as ``[(start, end), ...]``."""
    periods = []
    for piece in text.split(";"):
        st, sep, et = piece.partition(",")
        if not sep:
            raise UserError(
                "--period needs START,END[;START,END...], like '2020-08-01 00:00,2020-08-08 00:00', got %r" % text
            )
        periods.append((st.strip(), et.strip()))
    return periods


def tag_settings_of(args):
    """The per-tag cleaning settings of ``train``: the file the service's
    variable names, then ``--clean-settings``, then each ``--clean-setting``;
    None (the variable's file) without options.  Checked before any read."""
    try:
        cleaning.settings_from_env()
        layers = [cleaning.tag_settings_from_env()]
        if args.clean_settings:
            layers.append(cleaning.load_tag_settings(args.clean_settings, "--clean-settings"))
        for text in args.clean_setting or ():
            tag, field, value = cleaning.parse_tag_setting(text)
            layers.append({tag: {field: value}})
    except ValueError as exc:
        raise UserError(str(exc)) from None
    return cleaning.merge_tag_settings(layers) if len(layers) > 1 else None


class TrainCommand(Command):
    name = "train"
    summary = "train an AANN on the store's samples and store it (as VERSION and v-test)"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument(
            "--model-id",
            default=tasks.DEMO_MODEL_ID,
            metavar="ID",
            help="the id to store the model under (default: %(default)s)",
        )
        parser.add_argument(
            "--version", default="v1", help="the version to store it as, beside v-test (default: %(default)s)"
        )
        parser.add_argument(
            "--points", help="tags, separated by ',' (default: the demo's on a demo store, else every tag)"
        )
        parser.add_argument(
            "--period",
            help="training periods START,END[;START,END...] (default: the span every point has samples in)",
        )
        parser.add_argument("--condition", help="operating condition of the samples (default: none, every row)")
        parser.add_argument(
            "--interval",
            type=int,
            metavar="MS",
            help="sampling period in ms (default: the points' median sampling interval)",
        )
        parser.add_argument(
            "--hidden", type=int, metavar="H", help="bottleneck width (default: 2 on the demo plant, else points / 3)"
        )
        parser.add_argument(
            "--mapping", type=int, default=None, metavar="M", help="mapping/demapping width (default 2 x points)"
        )
        parser.add_argument("--layers", default="", metavar="W,...", help="all hidden widths, e.g. '2' for one layer")
        decay = parser.add_mutually_exclusive_group()
        decay.add_argument(
            "--alphas",
            metavar="A,...",
            help="weight decays to choose from by held-out loss, e.g. 1e-3,1e-2 (default: %s)"
            % ",".join("%g" % a for a in trainer.ALPHAS),
        )
        decay.add_argument("--alpha", metavar="A", help="one weight decay, without a choice")
        parser.add_argument(
            "--limit-method",
            default="percentile",
            choices=("percentile", "kde"),
            help="how the control limit is set on the held-out rows (default: %(default)s)",
        )
        parser.add_argument(
            "--limit-level",
            type=float,
            default=0.99,
            metavar="L",
            help="the control limit's level (default: %(default)s)",
        )
        parser.add_argument(
            "--baseline",
            default=baseline_mod.DEFAULT_SCALING,
            choices=baseline_mod.SCALINGS,
            help="PCA baseline: autoscaled with components by explained variance, or min-max scaled with the "
            "bottleneck's width (default %(default)s)",
        )
        parser.add_argument(
            "--baseline-variance",
            type=share_type(0.0, 1.0, "0.9", open_ends=True),
            default=baseline_mod.DEFAULT_VARIANCE,
            metavar="V",
            help="explained variance the autoscaled baseline keeps (default %(default)s)",
        )
        parser.add_argument(
            "--holdout",
            type=share_type(0.05, 0.5, "0.25"),
            default=trainer.HOLDOUT,
            metavar="SHARE",
            help="share of the training rows, the last in time, held out to set the control limit "
            "(default %(default)s)",
        )
        parser.add_argument(
            "--holdout-blocks",
            type=int,
            default=trainer.HOLDOUT_BLOCKS,
            metavar="N",
            help="hold out the rows as N blocks spread over the period, the end of each N-th of it, so that fit "
            "and limit both cover a plant that moves between operating states; 1 holds out the last rows, an "
            "honest test on later data (default %(default)s)",
        )
        parser.add_argument(
            "--bottleneck-variance",
            type=share_type(0.0, 1.0, "0.999", open_ends=True),
            default=None,
            metavar="SHARE",
            help="size the bottleneck from the data: the fewest principal directions of the scaled rows that explain "
            "SHARE of their variance (0.999: the network at the top of the Tennessee Eastman table, whose model "
            "tests take about eight times as long; default: --hidden's)",
        )
        parser.add_argument(
            "--offset-share",
            type=share_type(0.0, 1.0, "0.25"),
            default=None,
            metavar="SHARE",
            help="fit this share of the rows a second time with one tag moved %g to %g of its standard deviations, "
            "so that the network estimates each tag from the others and SPE sees a bias on it; 0 fits the rows "
            "alone (default %g with --bottleneck-variance, else 0)"
            % (offsets.OFFSET_SPREADS + (offsets.OFFSET_SHARE,)),
        )
        add_seed(parser, 0, "seed of the network's initial weights (default: %(default)s)")
        parser.add_argument(
            "--clean-setting",
            action="append",
            metavar="TAG:FIELD=VALUE",
            help="a cleaning setting of one tag, e.g. XMEAS10:flatline_tolerance=0.001 (repeatable)",
        )
        parser.add_argument(
            "--clean-settings", metavar="FILE", help='JSON file of per-tag settings, {"TAG": {"spike_k": 0}}'
        )
        parser.add_argument(
            "--max-tag-loss",
            type=share_type(0.0, 1.0, "0.5"),
            default=trainer.MAX_TAG_LOSS,
            metavar="SHARE",
            help="leave out a tag whose own marks hit more than this share of the rows (default %(default)s)",
        )
        parser.add_argument(
            "--keep-rows",
            type=share_type(0.0, 1.0, "0.9"),
            default=None,
            metavar="SHARE",
            help="while the tags' marks remove more than the rest of this share of the rows, leave out the tag "
            "that costs most, when they remove most rows (default %g, 0 with a --max-tag-loss of one's own)"
            % trainer.KEEP_ROWS,
        )
        parser.add_argument(
            "--workers",
            type=int,
            metavar="N",
            help="processes for the network's fits, side by side (default: one a core the process may use, "
            "at most one a fit; 1 fits them one after another)",
        )
        add_progress(parser)
        add_json(parser)

    def options(self, args, context):
        points = None if args.points is None else [p for p in args.points.split(",") if p]
        if points == []:
            raise UserError("--points names no tag; give tags separated by ',' or leave it out for all tags")
        try:
            layers = trainer.parse_layers(args.layers)
            alphas = trainer.parse_alphas(args.alphas)
            alpha = trainer.parse_alphas(args.alpha, "--alpha")
        except ValueError as exc:
            raise UserError(str(exc)) from None
        settings = trainer.TrainingSettings(
            hidden=args.hidden,
            mapping=args.mapping,
            layers=layers,
            alphas=alpha or alphas,
            holdout=args.holdout,
            holdout_blocks=args.holdout_blocks,
            limit_method=args.limit_method,
            limit_level=args.limit_level,
            baseline=args.baseline,
            baseline_variance=args.baseline_variance,
            tag_settings=tag_settings_of(args),
            max_tag_loss=args.max_tag_loss,
            keep_rows=args.keep_rows,
            workers=args.workers,
            offset_share=args.offset_share,
            bottleneck_variance=args.bottleneck_variance,
            seed=args.seed,
            progress=not args.no_progress,
        )
        return tasks.TrainOptions(
            args.model_id,
            args.version,
            points,
            None if args.period is None else periods_of(args.period),
            args.condition,
            args.interval,
            settings,
            tuple((cleaning.parse_tag_setting(text)[0], text) for text in (args.clean_setting or ())),
        )

    def run(self, options, context):
        trained = tasks.train(context.store, options, context.prog)
        return Outcome(0, trained.description, trained.to_json(context.store))
