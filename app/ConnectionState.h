#pragma once

// Process-wide state of the one Varnex server connection. Only the connect and
// disconnect actions change it; the button rules and the browsing read it.
inline bool isConnected = false;
