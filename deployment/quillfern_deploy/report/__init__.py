"""Tables, charts and the HTML report of model test results: reads results, computes nothing new."""

from quillfern_deploy.report.tables import (  # noqa: F401
    format_table,
    rows,
    scenario_labels,
    write_chart,
    write_json,
)
from quillfern_deploy.report.baseline import format_comparison, write_comparison_chart  # noqa: F401
