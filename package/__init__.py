"""MCP connector servers; each submodule is a native extension with one connector class."""
