# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, no
# recovery, leak checking on (the asan test preset sets the options).
set -euo pipefail
cmake --workflow --preset asan
