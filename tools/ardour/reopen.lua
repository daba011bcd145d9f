local dir = debug.getinfo (1, "S").source:sub (2):match ("(.*/)")
dofile (dir .. "common.lua")
local s = load_session (os.getenv ("CRESTEL_ARDOUR_SESSION"), "crestel")
assert (s, "the session did not open")
for route in s:get_routes ():iter () do
  local p = route:nth_plugin (0)
  if not p:isnil () then show ("reopened", p:to_insert ()) end
end
close_session ()
