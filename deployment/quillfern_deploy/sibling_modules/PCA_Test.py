"""``PCA_Test`` as quillfern_evaluate imports it: the model store of
``quillfern_deploy.models.store`` (the file ``config.STORE_PATH``, read at
every call)."""

from quillfern_deploy.models.store import (  # noqa: F401
    TEST_VERSION,
    get_model_by_ID,
    get_model_by_id_and_version,
    list_models,
    save_model,
    store_path,
)
