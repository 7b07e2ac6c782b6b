# The whole suite in the clang debug build: assertions on, and the library's
# lock checks (a thread asking for a node it holds for writing stops with a
# message), which the death test of the lock tests shows.
set -euo pipefail
cmake --workflow --preset dev
