import Tarnwick.Policy

// The deny list screen of the main window.
AllowDenyView {
    objectName: "denyView"
    type: AllowDenyType.Deny
}
