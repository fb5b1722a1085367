// The headset's network interfaces, as the companion device reaches it.
// Called on any thread; holds nothing between calls.
#pragma once

// Writes the first IPv4 address of the interface `name` in dotted form into
// `address` ("" when it has none).
void InterfaceAddress(const char* name, char (&address)[16]);
