"""``recon`` as quillfern_evaluate imports it (the module takes these four
names and calls none of them): ``quillfern_deploy.models.recon``."""

from quillfern_deploy.models.recon import (  # noqa: F401
    Lars,
    recon_fault_diagnosis_r,
    recon_fault_diagnosis_r_c,
    recon_fault_diagnosis_r_l,
)
