-- Shared by the two scripts: the Dummy backend, and the controls of an inserted plug-in.
AudioEngine:set_backend ("None (Dummy)", "", "")
AudioEngine:start (false)

function control (insert, port)
  return insert:to_automatable ():automation_control (Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, port), false)
end

function show (when, insert)
  local plugin = insert:plugin (0)
  for i = 0, plugin:parameter_count () - 1 do
    if plugin:parameter_is_input (i) and plugin:parameter_is_control (i) then
      print (string.format ("crestel: %s: %s = %g", when, plugin:parameter_label (i), control (insert, i):get_value ()))
    end
  end
end

function portOf (insert, label)
  local plugin = insert:plugin (0)
  for i = 0, plugin:parameter_count () - 1 do
    if plugin:parameter_label (i) == label then return i end
  end
  error ("no control " .. label)
end
