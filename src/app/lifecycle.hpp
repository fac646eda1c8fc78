// Start-up, run and shutdown of the server.
#pragma once

// Everything after option parsing; never returns.
[[noreturn]] void run_server();
