# find_package(KV6420) gives the imported target KV6420::kv6420 (the shared
# library libkv6420.so with its headers' folder on the include path).
include("${CMAKE_CURRENT_LIST_DIR}/KV6420Targets.cmake")
