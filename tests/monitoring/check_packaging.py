#!/usr/bin/env python3
"""The shipped Prometheus files (packaging/prometheus) as promtool reads them: the scrape
configuration with its rule file, and the alert rules. Skipped (exit status 77) without promtool."""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging", "prometheus")


def main():
    promtool = shutil.which("promtool")
    if not promtool:
        print("SKIP: promtool is not installed (scripts/setup installs the prometheus package)")
        return 77
    failed = 0
    for args in (["check", "config", "prometheus.yml"], ["check", "rules", "tavo-openapi.rules.yml"]):
        r = subprocess.run([promtool, *args], cwd=PACKAGING, capture_output=True, text=True)
        print(("ok   " if r.returncode == 0 else "FAIL ") + "promtool " + " ".join(args))
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
