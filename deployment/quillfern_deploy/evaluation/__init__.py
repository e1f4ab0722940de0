"""Model tests through ``quillfern_evaluate``."""
