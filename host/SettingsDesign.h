// SettingsDesign: the window design of the settings dialog (frmCorvaneSettings), in twips, as the
// dialog lays itself out at the screen's DPI (Twips). Controls are named by the objectName they
// carry. The labels' widths are not here: each is sized to its text at run time, so that a
// substitute for the design font never clips it, and ends at kLabelRight. Header-only constant
// data.
#pragma once

namespace SettingsDesign {

inline constexpr int kClientWidth = 6720;
inline constexpr int kClientHeight = 4275;
inline constexpr int kLabelRight = 2325;
inline constexpr int kLabelHeight = 240;

struct Place {
    const char* name;
    int left, top, width, height;
};

// The text boxes, in tab order.
inline constexpr Place kBoxes[] = {
    {"txtCompanyName", 2580, 68, 4005, 360},
    {"txtProductName", 2580, 548, 4005, 360},
    {"txtProgramName", 2580, 1028, 4005, 360},
    {"txtProgramVersion", 2580, 1508, 1395, 360},
    {"txtProgramVersionMajor", 2580, 1988, 1395, 360},
    {"txtProgramVersionMinor", 2580, 2468, 1395, 360},
    {"txtProgramVersionBuild", 2580, 2948, 1395, 360},
};

inline constexpr Place kCancel = {"cmdCancel", 5160, 3720, 1425, 400};
inline constexpr Place kOk = {"cmdOk", 120, 3720, 1425, 400};

struct LabelPlace {
    const char* name;
    const char* caption;
    int top;
};

inline constexpr LabelPlace kLabels[] = {
    {"lblCompanyName", "Company Name", 120},   {"Label1", "Product Name", 600},
    {"Label2", "Program Name", 1080},          {"Label3", "Program Version", 1560},
    {"Label4", "Program Version Major", 2040}, {"Label5", "Program Version Build", 3000},
    {"Label6", "Program Version Minor", 2520},
};

}  // namespace SettingsDesign
