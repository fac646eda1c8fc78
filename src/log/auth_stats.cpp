// The one record of the credential checks' counters.
#include "log/auth_stats.hpp"

AuthStatsRecord AuthStats = {};
