# Run after JUCE's LV2 helper has written the bundle's Turtle (cmake -DBUNDLE=<dir> -DURI=<uri> -P):
# corrects the statements JUCE 7.0.5 writes that the LV2 vocabularies reject and that no host reads.
#  - the plug-in carries doap:name, doap:maintainer and doap:release, which belong to a doap:Project;
#    it is a limiter (hosts group plug-ins by class) and says its licence;
#  - a maintainer without web site or e-mail address is written with empty addresses, which read
#    as the bundle's own file: they are left out;
#  - ui:noUserResize is a feature, not extension data, and opts:interface is extension data, not a
#    feature (the UI's binary still answers both when asked);
#  - the preset's state key is used without being defined;
#  - a program without a name is written as a preset with an empty label, which hosts list as a
#    blank entry in their preset menus: such presets are left out.
# The bypass is the lv2:enabled port, not a parameter (cmake/juce-patches/), so no parameter carries
# the port properties JUCE writes for a switch.
# Each edit checks for the text it replaces, so running it twice changes nothing.

if(NOT IS_DIRECTORY "${BUNDLE}" OR URI STREQUAL "")
    message(FATAL_ERROR "Lv2Ttl.cmake: BUNDLE (the .lv2 folder) and URI are required")
endif()

function(replace_once file from to)
    file(READ "${BUNDLE}/${file}" text)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
        return()
    endif()
    string(LENGTH "${from}" length)
    string(SUBSTRING "${text}" 0 ${at} head)
    math(EXPR rest "${at} + ${length}")
    string(SUBSTRING "${text}" ${rest} -1 tail)
    file(WRITE "${BUNDLE}/${file}" "${head}${to}${tail}")
endfunction()

set(classes "\ta lv2:Plugin , lv2:LimiterPlugin , doap:Project ;\n\tdoap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n")
replace_once(dsp.ttl "\ta lv2:Plugin ;\n" "${classes}")
replace_once(manifest.ttl "\ta lv2:Plugin ;\n" "\ta lv2:Plugin , lv2:LimiterPlugin ;\n")
replace_once(dsp.ttl "\t\tfoaf:homepage <> ;\n" "")
replace_once(dsp.ttl "\t\tfoaf:mbox <> ;\n" "")
foreach(file dsp.ttl manifest.ttl ui.ttl)
    file(READ "${BUNDLE}/${file}" text)
    if(text MATCHES "<>")
        message(FATAL_ERROR "Lv2Ttl.cmake: ${BUNDLE}/${file} still names an empty address <>")
    endif()
endforeach()
file(READ "${BUNDLE}/dsp.ttl" dsp)
string(FIND "${dsp}" "${classes}" classed)
if(classed EQUAL -1)
    message(FATAL_ERROR "Lv2Ttl.cmake: ${BUNDLE}/dsp.ttl is not laid out as expected (no plug-in class line)")
endif()

file(READ "${BUNDLE}/ui.ttl" ui)
if(NOT ui MATCHES "lv2:extensionData\n")
    message(FATAL_ERROR "Lv2Ttl.cmake: ${BUNDLE}/ui.ttl is not laid out as expected")
endif()
replace_once(ui.ttl "\t\tui:noUserResize ,\n\t\tui:resize ;" "\t\tui:resize ;")
replace_once(ui.ttl "\t\topts:interface ,\n\t\topts:options ;" "\t\topts:options ;")

file(READ "${BUNDLE}/manifest.ttl" manifest)
set(nameless_preset "<[^>\n]*>\n\ta pset:Preset ;\n\tlv2:appliesTo <[^>\n]*> ;\n\trdfs:label \"\" ;\n\tstate:state [^\n]*\n\n?")
string(REGEX REPLACE "${nameless_preset}" "" without_nameless "${manifest}")
if(NOT without_nameless STREQUAL manifest)
    set(manifest "${without_nameless}")
    file(WRITE "${BUNDLE}/manifest.ttl" "${manifest}")
endif()
set(program "<${URI}:Program>")
string(FIND "${manifest}" "${program}\n\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property>" defined)
if(defined EQUAL -1 AND manifest MATCHES "${URI}:Program>")
    file(APPEND "${BUNDLE}/manifest.ttl"
        "${program}\n"
        "\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n"
        "\trdfs:label \"Program\" ;\n"
        "\trdfs:comment \"The index of the program a preset selects.\" ;\n"
        "\trdfs:range xsd:int .\n\n")
endif()
