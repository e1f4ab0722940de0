from typing import Any, List, Mapping, Sequence, Union

def aann(
    model: Mapping[str, Any],
    LockVariable: Any,
    Data_origin: Any,
    number_sample: int,
    number_fault_variable: Any,
    low_f: Sequence[float],
    high_f: Sequence[float],
    Test_type: Any,
    Limit_value: Any,
    time_data: Any,
    spe_recon: Any,
    expand: Any = True,
    sort_data: Any = False,
) -> dict: ...
def isnumber(limits: Any, /) -> bool: ...
def main(info: Mapping[str, Any], /) -> Union[dict, List[dict]]: ...
