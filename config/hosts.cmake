# Every address of the maker's servers is defined here, once. The native
# defaults, the content-security policy, the opener's scope and the page's
# build settings are all generated from these cache entries.
#
# KAVELT_HOST_PROFILE picks a coherent set of defaults:
#   secure - https/wss hosts under the reserved .example domain (release)
#   local  - every maker host at the loopback stand-in (tools/standin)
set(KAVELT_HOST_PROFILE "secure" CACHE STRING "Host profile: secure or local")
set_property(CACHE KAVELT_HOST_PROFILE PROPERTY STRINGS secure local)

# The defaults of one profile, as <prefix>_MAIN (host[:port]), <prefix>_SECOND
# (host of the second server), <prefix>_HTTP / <prefix>_WS (schemes) and
# <prefix>_ALLOW_HTTP. A function, so that the tests can see both profiles
# whichever one this build uses.
function(kavelt_profile_hosts profile prefix)
  if(profile STREQUAL "local")
    set(${prefix}_MAIN "127.0.0.1:17800" PARENT_SCOPE)
    set(${prefix}_SECOND "127.0.0.1" PARENT_SCOPE)
    set(${prefix}_HTTP "http" PARENT_SCOPE)
    set(${prefix}_WS "ws" PARENT_SCOPE)
    set(${prefix}_ALLOW_HTTP ON PARENT_SCOPE)
  elseif(profile STREQUAL "secure")
    set(${prefix}_MAIN "api.kaveltro.example" PARENT_SCOPE)
    set(${prefix}_SECOND "media.kaveltro.example" PARENT_SCOPE)
    set(${prefix}_HTTP "https" PARENT_SCOPE)
    set(${prefix}_WS "wss" PARENT_SCOPE)
    set(${prefix}_ALLOW_HTTP OFF PARENT_SCOPE)
  else()
    message(FATAL_ERROR "KAVELT_HOST_PROFILE must be secure or local, not '${profile}'")
  endif()
endfunction()

kavelt_profile_hosts("${KAVELT_HOST_PROFILE}" _p)

set(KAVELT_WEB_DOMAIN_1 "kaveltro.example" CACHE STRING "The maker's first web domain (no www.)")
set(KAVELT_WEB_DOMAIN_2 "mirovane.example" CACHE STRING "The maker's second web domain (no www.)")
set(KAVELT_MAIN_SERVER "${_p_MAIN}" CACHE STRING "The maker's main server, host[:port]")
set(KAVELT_MAIN_HTTP_SCHEME "${_p_HTTP}" CACHE STRING "http or https for the main server")
set(KAVELT_MAIN_WS_SCHEME "${_p_WS}" CACHE STRING "ws or wss for the main server's feed")
set(KAVELT_SECOND_SERVER "${_p_SECOND}" CACHE STRING "The maker's second server host (served on port 8090)")
set(KAVELT_SECOND_SERVER_ORIGIN "${_p_HTTP}://${KAVELT_SECOND_SERVER}:8090" CACHE STRING
    "Origin of the maker's second server, as the content-security policy admits it")

set(_main_http "${KAVELT_MAIN_HTTP_SCHEME}://${KAVELT_MAIN_SERVER}")
set(_main_ws "${KAVELT_MAIN_WS_SCHEME}://${KAVELT_MAIN_SERVER}")

set(KAVELT_API_BASE_DEFAULT "${_main_http}/api/tessaric" CACHE STRING "Default REST API base")
set(KAVELT_AGENT_BASE "${_main_http}" CACHE STRING "Cloud agent base (scheme and host, no path)")
set(KAVELT_FALLBACK_FEED_BASE "wss://www.${KAVELT_WEB_DOMAIN_1}/ws" CACHE STRING "Feed base when the API base has no scheme")
set(KAVELT_UPDATE_ENDPOINT "${_main_http}/update/mirovane-cn/manifest.json" CACHE STRING "Signed update manifest")
set(KAVELT_UPDATE_BASE "${_main_http}/update/mirovane-cn" CACHE STRING "Update policy base used by the page")
set(KAVELT_DOWNLOAD_SERVER "${_main_http}" CACHE STRING "Download server for the manual installer link")
set(KAVELT_UPDATE_ALLOW_HTTP ${_p_ALLOW_HTTP} CACHE BOOL "Accept a plain-HTTP update endpoint")
# The minisign public key file (two lines), base64 encoded as a whole.
set(KAVELT_UPDATE_PUBKEY_FILE "${CMAKE_CURRENT_LIST_DIR}/update-key-${KAVELT_HOST_PROFILE}.pub" CACHE FILEPATH "minisign public key file of the update signer")

set(KAVELT_FFMPEG_DOWNLOAD_BASE "https://downloads.${KAVELT_WEB_DOMAIN_1}/ffmpeg/6.1/" CACHE STRING "Folder URL of the ffmpeg release assets, ending with /")
set(KAVELT_FFMPEG_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING "SHA-256 of the ffmpeg asset")

set(KAVELT_MAIN_HTTP_ORIGIN "${_main_http}")
set(KAVELT_MAIN_WS_ORIGIN "${_main_ws}")

# The policy and the opener's scope admit the main server's origin only, so
# the bases that the page reaches by itself must live there.
foreach(_base KAVELT_AGENT_BASE KAVELT_UPDATE_BASE KAVELT_DOWNLOAD_SERVER)
  string(FIND "${${_base}}/" "${_main_http}/" _at)
  if(NOT _at EQUAL 0)
    message(WARNING "${_base} (${${_base}}) is not on the main server ${_main_http}; "
                    "the content-security policy will refuse the page's requests to it")
  endif()
endforeach()
