"""The least angle regression that recon.py carried before it handed the step
to scikit-learn, kept as the reference the library's results are checked
against (Efron et al., 2004; no intercept, no normalisation)."""

import numpy as np


class Lars:
    """Least angle regression of ``y`` on the columns of ``X``.

    ``Lars(n_nonzero_coefs=None).fit(X, y)`` sets ``coef_`` (the coefficients
    at the end of the path) and ``active_`` (the columns in the order they
    entered).  ``n_nonzero_coefs`` stops the path early; by default it runs
    until every column (or as many as there are rows) is active.
    """

    def __init__(self, n_nonzero_coefs=None, eps=1e-12):
        self.n_nonzero_coefs = n_nonzero_coefs
        self.eps = eps
        self.coef_ = None
        self.active_ = None

    def fit(self, X, y):
        x = np.asarray(X, dtype=float)
        target = np.asarray(y, dtype=float).ravel()
        n, p = x.shape
        steps = min(n, p)
        if self.n_nonzero_coefs is not None:
            steps = min(steps, int(self.n_nonzero_coefs))
        mu = np.zeros(n)
        beta = np.zeros(p)
        active = []
        for _ in range(steps):
            corr = x.T.dot(target - mu)
            inactive = [j for j in range(p) if j not in active]
            if not inactive:
                break
            j_new = max(inactive, key=lambda j: abs(corr[j]))
            big_c = abs(corr[j_new])
            if big_c <= self.eps:
                break
            active.append(j_new)
            signs = np.sign(corr[active])
            signs[signs == 0] = 1.0
            xa = x[:, active] * signs
            gram = xa.T.dot(xa)
            try:
                ginv1 = np.linalg.solve(gram, np.ones(len(active)))
            except np.linalg.LinAlgError:
                active.pop()
                break
            norm = 1.0 / np.sqrt(ginv1.sum())
            w = norm * ginv1
            u = xa.dot(w)
            a = x.T.dot(u)
            gamma = big_c / norm
            for j in range(p):
                if j in active:
                    continue
                for cand in (
                    (big_c - corr[j]) / (norm - a[j]) if norm != a[j] else np.inf,
                    (big_c + corr[j]) / (norm + a[j]) if norm != -a[j] else np.inf,
                ):
                    if self.eps < cand < gamma:
                        gamma = cand
            mu = mu + gamma * u
            beta[active] += gamma * signs * w
        self.coef_ = beta
        self.active_ = active
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float).dot(self.coef_)
