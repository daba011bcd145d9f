# The DSP library's sources and its tests', as absolute paths: the native build and the arm64
# cross build (tests/arm64) compile the same files.

get_filename_component(BW_DSP_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(BW_DSP_SOURCES
    Shared/vst3/BwParams.cpp
    Shared/vst3/BwFx.cpp
    Shared/vst3/BwOversampler.cpp
    Shared/vst3/BwLite.cpp
    Source/engine/CrestelSettings.cpp
    Source/simd/CrestelCpu.cpp
    Source/simd/CrestelSimd.cpp
    Source/engine/CrestelPeak.cpp
    Source/engine/CrestelLoudness.cpp
    Source/engine/CrestelClipper.cpp
    Source/engine/CrestelReport.cpp
    Source/engine/CrestelEngine.cpp)
list(TRANSFORM BW_DSP_SOURCES PREPEND "${BW_DSP_ROOT}/")

set(BW_DSP_INCLUDE_DIRS Shared/vst3 Source Source/engine Source/simd)
list(TRANSFORM BW_DSP_INCLUDE_DIRS PREPEND "${BW_DSP_ROOT}/")

# bw_dsp_tests: the frame, oversampler, settings and the limiter engine with its parts, the plain
# reference the vector code is held to, and a neighbour on Highway's shared library (the tests
# link libhwy.so; the library does not).
set(BW_DSP_TEST_SOURCES
    tests/fx/FrameTest.cpp
    tests/fx/OversamplerTest.cpp
    tests/source/SettingsTest.cpp
    tests/source/PeakTest.cpp
    tests/source/LoudnessTest.cpp
    tests/source/ClipperTest.cpp
    tests/source/EngineTest.cpp
    tests/source/TruePeakPromiseTest.cpp
    tests/source/Tech3341Test.cpp
    tests/source/AgreementTest.cpp
    tests/source/SimdGuestTest.cpp
    tests/source/HighwayNeighbour.cpp
    tests/source/reference/PlainPeak.cpp
    tests/source/reference/PlainLoudness.cpp
    tests/source/reference/PlainEngine.cpp)
list(TRANSFORM BW_DSP_TEST_SOURCES PREPEND "${BW_DSP_ROOT}/")
