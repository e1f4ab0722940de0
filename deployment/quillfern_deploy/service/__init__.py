"""The data-cleaning service: HTTP app, cleaning rules, constraint parser, sample reads."""
