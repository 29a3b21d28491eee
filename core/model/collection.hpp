#pragma once
// What an importer produces: requests by folder, collection variables and warnings.

#include <string>
#include <utility>
#include <vector>

#include "model/request.hpp"

namespace kestov::model {

struct Collection {
  std::string name;
  // Folder path ("/"-separated folder names, empty for the top level) and the request.
  std::vector<std::pair<std::string, Request>> requests;
  std::vector<std::pair<std::string, std::string>> variables;
  std::vector<std::string> warnings;
};

}  // namespace kestov::model
