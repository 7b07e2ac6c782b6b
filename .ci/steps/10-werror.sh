# The library and its tests build with warnings as errors, then the exports check.
set -euo pipefail
cmake --preset werror >/dev/null
cmake --build --preset werror
ctest --preset werror -R '^lumo_exports_test$'
