# Settings of the build that the code compiles in.

# The three MCP endpoints of the service this build knows: the development
# endpoint and the production endpoints of the web app host and of the
# dedicated connection host. Each is an https URL whose path is "/mcp".
set(MOVRA_MCP_ENDPOINT_DEVELOPMENT "https://dev.movra.app/mcp" CACHE STRING "Development MCP endpoint")
set(MOVRA_MCP_ENDPOINT_PRODUCTION_WEB "https://movra.app/mcp" CACHE STRING
    "Production MCP endpoint of the web app host")
set(MOVRA_MCP_ENDPOINT_PRODUCTION_CONNECT "https://connect.movra.app/mcp" CACHE STRING
    "Production MCP endpoint of the connection host")
foreach(endpoint IN ITEMS MOVRA_MCP_ENDPOINT_DEVELOPMENT MOVRA_MCP_ENDPOINT_PRODUCTION_WEB MOVRA_MCP_ENDPOINT_PRODUCTION_CONNECT)
  if(NOT ${endpoint} MATCHES "^https://[^/\"\\\\]+/mcp$")
    message(FATAL_ERROR "${endpoint} must be an https URL with the path /mcp")
  endif()
endforeach()

# Hosts of the AI vendors' official setup pages that the wizard and the tray offer.
set(MOVRA_CLAUDE_DOCS_HOST "code.claude.com" CACHE STRING "Host of the official Claude Code documentation")
set(MOVRA_CODEX_DOCS_HOST "developers.openai.com" CACHE STRING "Host of the official Codex documentation")
