"""The data-cleaning HTTP service: the server only (``app``, ``production``,
``exchange``).  What it does to the samples is the cleaning library's
(``quillfern_deploy.cleaning``), the one part of the package it imports, so
that it can run as a process of its own on another interpreter or host."""
