// The counters of the SOCKS5 port, for the metrics page.  Apart from
// Stats so that the statistics page and the dump keep their fixed text.
#pragma once

// Room for every reply code, 0 to 8; the refused ones are 1 to 8.
inline constexpr int SOCKS_REPLY_KINDS = 9;

struct SocksStatsRecord {
    unsigned long tunnels;                    // SOCKS tunnels opened (also in Stats.tunnels)
    unsigned long refused[SOCKS_REPLY_KINDS]; // requests answered with each failure code
};

extern SocksStatsRecord SocksStats;
