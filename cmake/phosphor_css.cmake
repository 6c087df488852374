# cmake -DFROM=<style.css> -DTO=<out> -P phosphor_css.cmake
# The icon font's stylesheet, with its font's sources replaced by the one
# route that serves the font: /v/fonts/Phosphor-Light.woff2.
file(READ ${FROM} css)
string(REGEX REPLACE "src:[^;]*;" "src: url(\"/v/fonts/Phosphor-Light.woff2\") format(\"woff2\");" css "${css}")
if(NOT css MATCHES "/v/fonts/Phosphor-Light.woff2")
  message(FATAL_ERROR "phosphor_css.cmake: no font source in ${FROM}")
endif()
file(WRITE ${TO} "${css}")
