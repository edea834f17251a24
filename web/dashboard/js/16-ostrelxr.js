// OstrelXR headset module

// The headset product's own server is never searched for on the network: this module keeps its
// interface and its panel's "Waiting" status, and sends nothing until a server is configured by
// a later version of the module.
const ostrelmr = {
  serverUrl: null,
  status: "Waiting",
  init() {
    state.ostrelmr = { serverUrl: null, status: this.status };
    this.render();
  },
  discoverServers() {
    return Promise.resolve([]);
  },
  refresh() {
    this.render();
    return Promise.resolve();
  },
  render() {
    const pill = document.getElementById("ostrelmrStatus");
    if (pill) pill.textContent = this.status;
  },
};
hooks.entryRefresh.ostrelmr = () => ostrelmr.refresh();
