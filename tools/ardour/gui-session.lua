-- A session for the window check in Ardour's GUI: one track with the plug-in at its defaults,
-- as an LV2 or (CRESTEL_ARDOUR_FORMAT=VST3) as a VST3 from Ardour's scanned plug-ins.
local dir = debug.getinfo (1, "S").source:sub (2):match ("(.*/)")
dofile (dir .. "common.lua")
local format = os.getenv ("CRESTEL_ARDOUR_FORMAT") or "LV2"
local s = create_session (os.getenv ("CRESTEL_ARDOUR_SESSION"), "crestel", 48000)
assert (s, "no session")
local track = s:new_audio_track (2, 2, nil, 1, "limited", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
local p
if format == "VST3" then
  p = ARDOUR.LuaAPI.new_plugin (s, "Velmora Crestel Lite", ARDOUR.PluginType.VST3, "")
else
  p = ARDOUR.LuaAPI.new_plugin (s, "urn:brasswick:velmora-crestel-lite", ARDOUR.PluginType.LV2, "")
end
assert (not p:isnil (), "the " .. format .. " was not found")
track:add_processor_by_index (p, 0, nil, true)
show ("inserted", p:to_insert ())
s:save_state ("", false, false, false, false, false)
close_session ()
