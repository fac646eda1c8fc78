// The one record of the SOCKS5 port's counters.
#include "log/socks_stats.hpp"

SocksStatsRecord SocksStats = {};
