# The name under which the page asks for a file: its name with the first
# 12 hex digits of the SHA-256 of its bytes before the extension
# ("app.js" -> "app.0123456789ab.js").  Another build with other bytes
# gives another name, so these names may be cached for good.  Included by
# web/version_page.cmake and web/embed_assets.cmake, which must agree.
function(nimbulog_versioned_name path out)
  get_filename_component(name "${path}" NAME)
  file(SHA256 "${path}" hash)
  string(SUBSTRING "${hash}" 0 12 hash)
  string(REGEX REPLACE "^(.*)(\\.[^.]+)$" "\\1.${hash}\\2" versioned "${name}")
  set(${out} "${versioned}" PARENT_SCOPE)
endfunction()
