# What every check script starts with: the project's names (project.sh),
# the verdicts (verdicts.sh), the C locale for the tools whose output it
# reads, its end with all it started on an interruption, and a scratch
# directory of its own, $work, removed at its exit.
source "$(dirname "${BASH_SOURCE[0]}")/project.sh"
source "$(dirname "${BASH_SOURCE[0]}")/verdicts.sh"
use_c_locale
end_with_what_it_started
make_work_dir
