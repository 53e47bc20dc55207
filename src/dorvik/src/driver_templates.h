#pragma once

// The ten driver types' names and JSON templates: the settings template (the list of settings a
// user may edit when pairing) and the defaults template (the type's documented default settings,
// handed to the host with its block comments). Each is built on first use, so no text is read
// across translation units during static initialisation.
#include <string>
#include <vector>

namespace driver_templates {

struct DriverTemplates {
  std::string type_name;
  std::string settings_template;
  std::string defaults_template;
};

const DriverTemplates& doodle_labs();
const DriverTemplates& generic();
const DriverTemplates& herelink();
const DriverTemplates& microhard();
const DriverTemplates& ps_mpu5();
const DriverTemplates& silvus();
const DriverTemplates& siyi();
const DriverTemplates& trellisware();
const DriverTemplates& usb_c();
const DriverTemplates& wifi();

// The ten types in registration order: DoodleLabs, Generic, Herelink, Siyi, Microhard, Silvus,
// USB-C, WIFI, PsMpu5, TrellisWare.
const std::vector<const DriverTemplates*>& all();

}  // namespace driver_templates
