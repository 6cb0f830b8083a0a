/*
 * Holds the user with its roles and permissions as plain values and writes them out as JSON.
 * Converting an AuthUserInfo runs value_from over its lists, which reaches the role and permission
 * overloads element by element. The overloads must stay in this namespace, because Boost.JSON
 * finds them through the argument's type.
 */
#pragma once
// The user of a verified request, as handlers read it from the access check (middleware::CurrentUser).
#include <string>
#include <vector>

#include <boost/json/value_from.hpp>

namespace domain {

// IsEnabled starts false, so a role counts as enabled only once its source says so.
struct AuthUserRole {
  std::string Owner, Name, DisplayName, Description;
  bool IsEnabled = false;
};

struct AuthUserPermission {
  std::string Owner, Name, DisplayName, Description;
  std::vector<std::string> Actions;
  std::string Effect;
  bool IsEnabled = false;
};

struct AuthUserInfo {
  std::string Owner, Name, DisplayName, Id;
  bool IsAdmin = false, IsForbidden = false, IsDeleted = false;
  std::vector<AuthUserRole> Roles;
  std::vector<AuthUserPermission> Permissions;
  std::vector<std::string> Groups;
};

inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const AuthUserRole& r) {
  v = {{"owner", r.Owner},
       {"name", r.Name},
       {"displayName", r.DisplayName},
       {"description", r.Description},
       {"isEnabled", r.IsEnabled}};
}

// Actions needs an explicit value_from, as a brace list does not accept a vector directly; an
// empty list becomes [] rather than null.
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const AuthUserPermission& p) {
  v = {{"owner", p.Owner},
       {"name", p.Name},
       {"displayName", p.DisplayName},
       {"description", p.Description},
       {"actions", boost::json::value_from(p.Actions)},
       {"effect", p.Effect},
       {"isEnabled", p.IsEnabled}};
}

// The keys are the JSON contract, spelled separately from the members: a new field stays out of
// the output until it is added here.
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const AuthUserInfo& u) {
  v = {{"owner", u.Owner},
       {"name", u.Name},
       {"displayName", u.DisplayName},
       {"id", u.Id},
       {"isAdmin", u.IsAdmin},
       {"isForbidden", u.IsForbidden},
       {"isDeleted", u.IsDeleted},
       {"roles", boost::json::value_from(u.Roles)},
       {"permissions", boost::json::value_from(u.Permissions)},
       {"groups", boost::json::value_from(u.Groups)}};
}

}  // namespace domain
