import Tarnwick.Policy

// The allow list screen of the main window.
AllowDenyView {
    objectName: "allowView"
    type: AllowDenyType.Allow
}
