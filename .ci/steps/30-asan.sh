# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, no
# recovery, leak checking on (the asan test preset sets the options).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset asan
