/*
 * Finds an interface's IPv4 address by walking a list of interfaces fetched afresh on each call.
 */
#include "NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Log.h"

void InterfaceAddress(const char* name, char (&address)[16]) {
  address[0] = '\0';
  ifaddrs* list = nullptr;
  // After a failure the null list skips both the loop and the free, leaving the address empty.
  if (getifaddrs(&list) != 0) list = nullptr;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_name == nullptr || std::strcmp(entry->ifa_name, name) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, address, sizeof(address));
    LOGI("%s IP Address %s\n", entry->ifa_name, address);
    break;
  }
  if (list != nullptr) freeifaddrs(list);
}
