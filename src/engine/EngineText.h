// Constants of the engine: its log tags, the version texts of its "-- called"
// lines, the working size and the temporary MP4 name.
#ifndef DRIFTSCAPE_ENGINE_ENGINETEXT_H
#define DRIFTSCAPE_ENGINE_ENGINETEXT_H

inline constexpr const char* kEngineTag = "DRIFTSCAPE_ENGINE";
inline constexpr const char* kInterfaceTag = "DRIFTSCAPE_ENGINE_INTERFACE";

inline constexpr const char* kEngineVersion = "DS_ENGINE_V_0.28_11_01_2016";
inline constexpr const char* kEngineDate = "Jan 11 2016";
inline constexpr const char* kEngineTime = "14:16:03";

inline constexpr int kWorkingWidth = 1920;
inline constexpr int kWorkingHeight = 1080;

inline constexpr const char* kTempMp4Name = "driftscape_vid.tmp";

#endif  // DRIFTSCAPE_ENGINE_ENGINETEXT_H
