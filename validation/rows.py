"""One line of the validation table and the ways of judging it."""

PASS, FAIL, INFO = "pass", "FAIL", "info"


class Row:
    def __init__(self, case, quantity, reference, airbox, deviation, tolerance, verdict, group):
        self.case, self.quantity = case, quantity
        self.reference, self.airbox = reference, airbox
        self.deviation, self.tolerance = deviation, tolerance
        self.verdict, self.group = verdict, group

    def cells(self):
        return [self.case, self.quantity, self.reference, self.airbox, self.deviation, self.tolerance, self.verdict]


def num(v, digits=7):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if v != v:
        return "nan"
    return "%.*g" % (digits, v)


def relative(case, quantity, ref, got, tol, group, informative=False):
    """Judged by |got - ref| / |ref| <= tol."""
    if got is None or got != got:
        dev, ok = None, False
    else:
        dev = abs(got - ref) / abs(ref) if ref != 0 else abs(got - ref)
        ok = dev <= tol
    verdict = INFO if informative else (PASS if ok else FAIL)
    return Row(case, quantity, num(ref), num(got), "%.2e rel" % dev if dev is not None else "-",
               "%.2g rel" % tol, verdict, group)


def absolute(case, quantity, ref, got, tol, group, informative=False, tol_text=None):
    """Judged by |got - ref| <= tol."""
    if got is None or got != got:
        dev, ok = None, False
    else:
        dev = abs(got - ref)
        ok = dev <= tol
    verdict = INFO if informative else (PASS if ok else FAIL)
    return Row(case, quantity, num(ref), num(got), "%.2e" % dev if dev is not None else "-",
               tol_text or "%.2g" % tol, verdict, group)


def failed_run(case, quantity, result, group):
    return Row(case, quantity, "-", "run failed", result.failure().replace("|", "/").replace("\n", " ")[:200],
               "-", FAIL if group <= 2 else INFO, group)
