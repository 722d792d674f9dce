# Every address of the maker's servers is defined here, once. The native
# defaults, the content-security policy, the opener's scope and the page's
# build settings are all generated from these cache entries.
#
# KAVELT_HOST_PROFILE picks a coherent set of defaults:
#   secure - https/wss hosts under the reserved .example domain (release)
#   local  - every maker host at the loopback stand-in (tools/standin)
set(KAVELT_HOST_PROFILE "secure" CACHE STRING "Host profile: secure or local")
set_property(CACHE KAVELT_HOST_PROFILE PROPERTY STRINGS secure local)

if(KAVELT_HOST_PROFILE STREQUAL "local")
  set(_main "127.0.0.1:17800")
  set(_second "127.0.0.1")
  set(_http "http")
  set(_ws "ws")
  set(_allow_http ON)
elseif(KAVELT_HOST_PROFILE STREQUAL "secure")
  set(_main "api.kaveltro.example")
  set(_second "media.kaveltro.example")
  set(_http "https")
  set(_ws "wss")
  set(_allow_http OFF)
else()
  message(FATAL_ERROR "KAVELT_HOST_PROFILE must be secure or local, not '${KAVELT_HOST_PROFILE}'")
endif()

set(KAVELT_WEB_DOMAIN_1 "kaveltro.example" CACHE STRING "The maker's first web domain (no www.)")
set(KAVELT_WEB_DOMAIN_2 "mirovane.example" CACHE STRING "The maker's second web domain (no www.)")
set(KAVELT_MAIN_SERVER "${_main}" CACHE STRING "The maker's main server, host[:port]")
set(KAVELT_MAIN_HTTP_SCHEME "${_http}" CACHE STRING "http or https for the main server")
set(KAVELT_MAIN_WS_SCHEME "${_ws}" CACHE STRING "ws or wss for the main server's feed")
set(KAVELT_SECOND_SERVER "${_second}" CACHE STRING "The maker's second server host (served on port 8090)")

set(_main_http "${KAVELT_MAIN_HTTP_SCHEME}://${KAVELT_MAIN_SERVER}")
set(_main_ws "${KAVELT_MAIN_WS_SCHEME}://${KAVELT_MAIN_SERVER}")

set(KAVELT_API_BASE_DEFAULT "${_main_http}/api/tessaric" CACHE STRING "Default REST API base")
set(KAVELT_AGENT_BASE "${_main_http}" CACHE STRING "Cloud agent base (scheme and host, no path)")
set(KAVELT_FALLBACK_FEED_BASE "wss://www.${KAVELT_WEB_DOMAIN_1}/ws" CACHE STRING "Feed base when the API base has no scheme")
set(KAVELT_UPDATE_ENDPOINT "${_main_http}/update/mirovane-cn/manifest.json" CACHE STRING "Signed update manifest")
set(KAVELT_UPDATE_BASE "${_main_http}/update/mirovane-cn" CACHE STRING "Update policy base used by the page")
set(KAVELT_DOWNLOAD_SERVER "${_main_http}" CACHE STRING "Download server for the manual installer link")
set(KAVELT_UPDATE_ALLOW_HTTP ${_allow_http} CACHE BOOL "Accept a plain-HTTP update endpoint")
# The minisign public key file (two lines), base64 encoded as a whole.
set(KAVELT_UPDATE_PUBKEY_FILE "${CMAKE_CURRENT_LIST_DIR}/update-key-${KAVELT_HOST_PROFILE}.pub" CACHE FILEPATH "minisign public key file of the update signer")

set(KAVELT_FFMPEG_DOWNLOAD_BASE "https://downloads.${KAVELT_WEB_DOMAIN_1}/ffmpeg/6.1/" CACHE STRING "Folder URL of the ffmpeg release assets, ending with /")
set(KAVELT_FFMPEG_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING "SHA-256 of the ffmpeg asset")

set(KAVELT_MAIN_HTTP_ORIGIN "${_main_http}")
set(KAVELT_MAIN_WS_ORIGIN "${_main_ws}")
