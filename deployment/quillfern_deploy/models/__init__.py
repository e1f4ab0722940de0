"""Model training and model records."""
