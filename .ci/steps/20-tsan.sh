# The whole suite, the thread stress test included, under ThreadSanitizer.
set -euo pipefail
cmake --workflow --preset tsan
