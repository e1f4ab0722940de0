"""Reconstruction-based fault diagnosis helpers for linear (PCA) models.

``quillfern_evaluate`` imports these names at start-up but calls none of them;
they are kept for diagnosing with a linear residual model beside the AANN.

Notation: ``C`` is the residual projector ``I - P P^T`` of a PCA model with
loading matrix ``P`` (columns orthonormal), so that the squared prediction
error of a scaled sample ``x`` is ``SPE(x) = x^T C x``.  Reconstructing ``x``
along the directions ``Xi`` (columns: unit vectors of suspected sensors)
means choosing ``f`` that minimises ``SPE(x - Xi f)``.

* ``recon_fault_diagnosis_r``: single-sensor reconstruction of every sample
  along every variable; returns the reconstruction-based contributions.
* ``recon_fault_diagnosis_r_l``: reconstruction along a given list of
  variables at once (a multi-sensor fault).
* ``recon_fault_diagnosis_r_c``: ranks variables by contribution and
  returns the smallest leading set whose reconstruction brings the SPE under
  a limit.
* ``Lars``: least angle regression (Efron et al., 2004; scikit-learn's), to
  pick the few sensors that best explain a residual vector.

Importing this module has no side effect.
"""

from typing import Any, List, Optional

import numpy as np


def _residual_projector(loadings):
    p = np.asarray(loadings, dtype=float)
    return np.eye(p.shape[0]) - p.dot(p.T)


def recon_fault_diagnosis_r(samples, loadings):
    """Single-sensor reconstruction of each sample along each variable.

    ``samples``: (n, m) scaled samples; ``loadings``: (m, k) PCA loadings.
    Returns ``(rbc, magnitude)``, both (n, m): ``rbc[i, j]`` is how much the
    SPE of sample i drops when variable j is reconstructed, ``magnitude[i, j]``
    the estimated fault size along variable j.  A variable that the residual
    space cannot see (``C[j, j] == 0``) gets contribution 0.
    """
    x = np.atleast_2d(np.asarray(samples, dtype=float))
    c = _residual_projector(loadings)
    cx = x.dot(c)  # (n, m): xi_j^T C x for every j
    diag = np.diag(c)
    safe = np.where(diag > 1e-12, diag, 1.0)
    magnitude = np.where(diag > 1e-12, cx / safe, 0.0)
    rbc = np.where(diag > 1e-12, cx**2 / safe, 0.0)
    return rbc, magnitude


def recon_fault_diagnosis_r_l(samples, loadings, variables):
    """Reconstruct every sample along the variables listed in ``variables`` at once.

    Returns ``(reconstructed, spe_after)``: the (n, m) samples with the listed
    variables replaced by their reconstruction, and their (n,) SPE.
    """
    x = np.atleast_2d(np.asarray(samples, dtype=float))
    c = _residual_projector(loadings)
    idx = list(variables)
    xi = np.eye(c.shape[0])[:, idx]  # (m, q)
    # minimise (x - xi f)^T C (x - xi f)  ->  (xi^T C xi) f = xi^T C x
    gram = xi.T.dot(c).dot(xi)
    rhs = x.dot(c).dot(xi)  # (n, q)
    f = np.linalg.lstsq(gram, rhs.T, rcond=None)[0].T  # (n, q)
    reconstructed = x - f.dot(xi.T)
    spe_after = np.einsum("ij,jk,ik->i", reconstructed, c, reconstructed)
    return reconstructed, spe_after


def recon_fault_diagnosis_r_c(sample, loadings, limit):
    """Smallest leading set of variables whose reconstruction explains one sample.

    Variables are ranked by their single-sensor contribution; the set grows
    in that order until the reconstructed SPE is at most ``limit``.
    Returns ``(variables, spe_after)``; ``variables`` is empty when the
    sample is already within the limit.
    """
    x = np.asarray(sample, dtype=float).reshape(1, -1)
    c = _residual_projector(loadings)
    spe = float(x.dot(c).dot(x.T)[0, 0])
    if spe <= limit:
        return [], spe
    rbc, _ = recon_fault_diagnosis_r(x, loadings)
    order = [int(j) for j in np.argsort(-rbc[0], kind="mergesort")]
    chosen = []
    spe_after = spe
    for j in order:
        chosen.append(j)
        _, after = recon_fault_diagnosis_r_l(x, loadings, chosen)
        spe_after = float(after[0])
        if spe_after <= limit:
            break
    return chosen, spe_after


class Lars:
    """Least angle regression of ``y`` on the columns of ``X``: scikit-learn's
    ``sklearn.linear_model.Lars`` without intercept or normalisation.

    After ``fit``, ``coef_`` holds the coefficients at the end of the path and
    ``active_`` the columns in the order they entered.  The path runs until
    every column, or as many as there are rows, is active, or stops after
    ``n_nonzero_coefs`` columns.  scikit-learn is imported at the first fit,
    so that importing this module stays light.
    """

    def __init__(self, n_nonzero_coefs=None, eps=None):
        self.n_nonzero_coefs = n_nonzero_coefs
        self.eps = eps
        self.coef_: Any = None
        self.active_: Optional[List[int]] = None

    def fit(self, X, y):
        from sklearn import linear_model

        x = np.asarray(X, dtype=float)
        wanted = min(x.shape)
        if self.n_nonzero_coefs is not None:
            wanted = min(wanted, int(self.n_nonzero_coefs))
        if wanted < 1:
            self.coef_, self.active_ = np.zeros(x.shape[1]), []
            return self
        settings = {"fit_intercept": False, "n_nonzero_coefs": wanted}
        if self.eps is not None:
            settings["eps"] = self.eps
        if "normalize" in linear_model.Lars().get_params():
            settings["normalize"] = False  # scikit-learn before 1.2 normalised by default
        model = linear_model.Lars(**settings).fit(x, np.asarray(y, dtype=float).ravel())
        self.coef_ = np.asarray(model.coef_, dtype=float).ravel()
        self.active_ = [int(j) for j in model.active_]
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float).dot(self.coef_)
