#!/usr/bin/env bash
# The README's install command in a fresh virtual environment, then a load
# from outside the checkout with no variable naming the kernel.
#   install_test.sh PYTHON VENV CHECKOUT
set -euo pipefail
python=$1 venv=$2 checkout=$3
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-index --no-build-isolation "$checkout/python"
cd /
env -u KFEPSX_BUILD_DIR -u LD_LIBRARY_PATH -u PYTHONPATH "$venv/bin/python" - "$checkout" <<'PY'
import sys
import kfepsx
assert "site-packages" in kfepsx.__file__, kfepsx.__file__
a = kfepsx.load(sys.argv[1] + "/tests/data/corpus/files/repo_pillow_zero_bb.eps")
assert a.shape == (352, 460, 3), a.shape
print("kfepsx", a.shape, "from", kfepsx.__file__)
PY
