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

# A cache entry that follows its default: set on the first configure, and
# moved along when the default changes later (another profile, another main
# server) unless someone set it to a value of their own. A plain
# set(CACHE) would keep the first profile's hosts, and a build dir switched
# to "secure" would go on talking plain HTTP to the loopback stand-in.
function(kavelt_setting name default type doc)
  set(_record "_KAVELT_DEFAULT_${name}")
  if(NOT DEFINED CACHE{${name}}
     OR (DEFINED CACHE{${_record}} AND "$CACHE{${name}}" STREQUAL "$CACHE{${_record}}"))
    set(${name} "${default}" CACHE ${type} "${doc}" FORCE)
  endif()
  set(${_record} "${default}" CACHE INTERNAL "")
endfunction()

kavelt_setting(KAVELT_WEB_DOMAIN_1 "kaveltro.example" STRING "The maker's first web domain (no www.)")
kavelt_setting(KAVELT_WEB_DOMAIN_2 "mirovane.example" STRING "The maker's second web domain (no www.)")
kavelt_setting(KAVELT_MAIN_SERVER "${_p_MAIN}" STRING "The maker's main server, host[:port]")
kavelt_setting(KAVELT_MAIN_HTTP_SCHEME "${_p_HTTP}" STRING "http or https for the main server")
kavelt_setting(KAVELT_MAIN_WS_SCHEME "${_p_WS}" STRING "ws or wss for the main server's feed")
kavelt_setting(KAVELT_SECOND_SERVER "${_p_SECOND}" STRING "The maker's second server host (served on port 8090)")
kavelt_setting(KAVELT_SECOND_SERVER_ORIGIN "${_p_HTTP}://${KAVELT_SECOND_SERVER}:8090" STRING
               "Origin of the maker's second server, as the content-security policy admits it")

set(_main_http "${KAVELT_MAIN_HTTP_SCHEME}://${KAVELT_MAIN_SERVER}")
set(_main_ws "${KAVELT_MAIN_WS_SCHEME}://${KAVELT_MAIN_SERVER}")

kavelt_setting(KAVELT_API_BASE_DEFAULT "${_main_http}/api/tessaric" STRING "Default REST API base")
kavelt_setting(KAVELT_AGENT_BASE "${_main_http}" STRING "Cloud agent base (scheme and host, no path)")
kavelt_setting(KAVELT_FALLBACK_FEED_BASE "wss://www.${KAVELT_WEB_DOMAIN_1}/ws" STRING
               "Feed base when the API base has no scheme")
kavelt_setting(KAVELT_UPDATE_ENDPOINT "${_main_http}/update/mirovane-cn/manifest.json" STRING
               "Signed update manifest")
kavelt_setting(KAVELT_UPDATE_BASE "${_main_http}/update/mirovane-cn" STRING "Update policy base used by the page")
kavelt_setting(KAVELT_DOWNLOAD_SERVER "${_main_http}" STRING "Download server for the manual installer link")
kavelt_setting(KAVELT_UPDATE_ALLOW_HTTP "${_p_ALLOW_HTTP}" BOOL "Accept a plain-HTTP update endpoint")
# The minisign public key file (two lines), base64 encoded as a whole. The
# secure profile's key is a placeholder until releases are signed.
kavelt_setting(KAVELT_UPDATE_PUBKEY_FILE "${CMAKE_CURRENT_LIST_DIR}/update-key-${KAVELT_HOST_PROFILE}.pub" FILEPATH
               "minisign public key file of the update signer")

kavelt_setting(KAVELT_FFMPEG_DOWNLOAD_BASE "https://downloads.${KAVELT_WEB_DOMAIN_1}/ffmpeg/6.1/" STRING
               "Folder URL of the ffmpeg release assets, ending with /")
kavelt_setting(KAVELT_FFMPEG_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" STRING
               "SHA-256 of the ffmpeg asset")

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
