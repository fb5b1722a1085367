// Host stand-in for bionic's <sys/system_properties.h> (only what the plugin uses).
#pragma once

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// As bionic: copies the value (at most PROP_VALUE_MAX - 1 characters and a
// terminating zero) into `value` and returns its length; unset gives "" and 0.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
