// Matterport credentials and the scene catalog in the settings overlay

const credentialEls = {
  sdkKeyStatus: $("matterportSdkKeyStatus"),
  sdkKeyInput: $("matterportSdkKeyInput"),
  sdkKeySave: $("matterportSaveSdkKeyBtn"),
  sdkKeyClear: $("matterportClearSdkKeyBtn"),
  tokenStatus: $("matterportApiTokenStatus"),
  tokenInput: $("matterportApiTokenInput"),
  tokenSave: $("matterportSaveApiTokenBtn"),
  tokenClear: $("matterportClearApiTokenBtn"),
  catalogStatus: $("sceneCatalogStatus"),
  catalogUpdate: $("sceneCatalogUpdateBtn"),
};

function setPill(pill, text, ok) {
  if (!pill) return;
  pill.textContent = text;
  pill.classList.toggle("is-ready", ok === true);
  pill.classList.toggle("is-error", ok === false);
}

// A credential's status: configured from the environment (which this page cannot clear), stored,
// or not set.
function renderCredentialStatus(pill, clear, configured, source, texts) {
  if (configured) setPill(pill, source === "environment" ? texts.env : texts.saved, true);
  else setPill(pill, texts.none, null);
  if (clear) clear.disabled = !configured || source === "environment";
}

async function refreshMatterportApiTokenStatus() {
  try {
    const response = await apiFetch("/api/v1/matterport/api-token");
    if (!response.ok) throw new Error(await errorText(response, "Token status unavailable"));
    const body = await response.json();
    renderCredentialStatus(credentialEls.tokenStatus, credentialEls.tokenClear, Boolean(body.api_token_configured), body.api_token_source, {
      env: "Token: env",
      saved: "Token saved",
      none: "Token not set",
    });
  } catch (error) {
    setPill(credentialEls.tokenStatus, "Token status unavailable", false);
    throw error;
  }
}

async function refreshMatterportSdkKeyStatus() {
  try {
    const response = await apiFetch("/api/v1/matterport/sdk-key");
    if (!response.ok) throw new Error(await errorText(response, "SDK status unavailable"));
    const body = await response.json();
    state.matterport.sdkKey = typeof body.sdk_key === "string" && body.sdk_key ? body.sdk_key : null;
    renderCredentialStatus(credentialEls.sdkKeyStatus, credentialEls.sdkKeyClear, Boolean(body.sdk_key_configured), body.sdk_key_source, {
      env: "SDK: env",
      saved: "SDK saved",
      none: "SDK not set",
    });
    openMatterportControllerIfShown();
  } catch (error) {
    setPill(credentialEls.sdkKeyStatus, "SDK status unavailable", false);
    throw error;
  } finally {
    renderMatterportFrame();
  }
}

// Saves or forgets one credential: the button is held while the request runs; success empties
// the field, re-reads the status and toasts; a failure keeps the field's text.
async function changeMatterportCredential(options) {
  const { input, button, path, member, empty, saved, failure, refresh, forget } = options;
  const value = input ? input.value.trim() : "";
  if (!forget && !value) {
    showToast(empty);
    return false;
  }
  if (button) button.disabled = true;
  let done = false;
  try {
    const response = forget
      ? await apiFetch(path, { method: "DELETE" })
      : await apiPostJson(path, { [member]: value });
    if (!response.ok) throw new Error(await errorText(response, failure));
    if (!forget && input) input.value = "";
    done = true;
  } catch (error) {
    reportRecoverableDashboardError("matterport.credentials", error, { toast: true });
  } finally {
    if (button) button.disabled = false;
  }
  if (!done) return false;
  // The status read decides afterwards whether "Clear" can be used.
  await refresh().catch((error) => clientLog("warn", "matterport.credentials", String(error && error.message), {}));
  showToast(saved);
  return true;
}

const saveMatterportApiToken = () =>
  changeMatterportCredential({
    input: credentialEls.tokenInput,
    button: credentialEls.tokenSave,
    path: "/api/v1/matterport/api-token",
    member: "api_token",
    empty: "Enter Matterport API credentials as token_id:token_secret.",
    saved: "Matterport API token saved.",
    failure: "Could not save Matterport API token.",
    refresh: refreshMatterportApiTokenStatus,
  });
const forgetMatterportApiToken = () =>
  changeMatterportCredential({
    button: credentialEls.tokenClear,
    path: "/api/v1/matterport/api-token",
    saved: "Matterport API token forgotten.",
    failure: "Could not forget Matterport API token.",
    refresh: refreshMatterportApiTokenStatus,
    forget: true,
  });
const saveMatterportSdkKey = () =>
  changeMatterportCredential({
    input: credentialEls.sdkKeyInput,
    button: credentialEls.sdkKeySave,
    path: "/api/v1/matterport/sdk-key",
    member: "sdk_key",
    empty: "Enter a Matterport SDK key.",
    saved: "Matterport SDK key saved.",
    failure: "Could not save Matterport SDK key.",
    refresh: refreshMatterportSdkKeyStatus,
  });
const forgetMatterportSdkKey = () =>
  changeMatterportCredential({
    button: credentialEls.sdkKeyClear,
    path: "/api/v1/matterport/sdk-key",
    saved: "Matterport SDK key forgotten.",
    failure: "Could not forget Matterport SDK key.",
    refresh: refreshMatterportSdkKeyStatus,
    forget: true,
  });

// ---- Scene catalog ---------------------------------------------------------------------------

async function refreshSceneCatalogStatus() {
  try {
    const response = await apiFetch("/api/v1/scene-catalog/status");
    if (!response.ok) throw new Error(await errorText(response, "Catalog status unavailable"));
    const body = await response.json();
    let text = "Catalog missing";
    if (body.local_exists) {
      const mib = Math.round((Number(body.local_size) || 0) / (1024 * 1024));
      text = `Catalog ready · ${Number(body.local_size) > 0 ? `${mib} MiB` : "missing"}`;
    }
    if (!body.manifest_configured) text += " · no manifest URL";
    setPill(credentialEls.catalogStatus, text, Boolean(body.local_exists));
    if (credentialEls.catalogUpdate) credentialEls.catalogUpdate.disabled = !body.manifest_configured;
  } catch (error) {
    setPill(credentialEls.catalogStatus, "Catalog status unavailable", false);
    throw error;
  }
}

async function updateSceneCatalog() {
  const button = credentialEls.catalogUpdate;
  if (button) button.disabled = true;
  setPill(credentialEls.catalogStatus, "Updating catalog...", null);
  try {
    const response = await apiPostJson("/api/v1/scene-catalog/update", {});
    if (!response.ok) throw new Error(await errorText(response, "Scene catalog update failed."));
    const body = await response.json().catch(() => ({}));
    setPill(credentialEls.catalogStatus, body && body.restart_required ? "Catalog updated · restart required" : "Catalog updated", true);
    showToast(body && typeof body.message === "string" && body.message ? body.message : "Scene catalog updated.");
  } catch (error) {
    setPill(credentialEls.catalogStatus, "Catalog update failed", false);
    reportRecoverableDashboardError("scene_catalog.update", error, { toast: true });
  } finally {
    if (button) button.disabled = false;
    // The status read disables the button again when no manifest is configured.
    await refreshSceneCatalogStatus().catch((error) => clientLog("warn", "scene_catalog.status", String(error && error.message), {}));
  }
}

function bindMatterportCredentials() {
  const click = (button, fn) => button && button.addEventListener("click", () => fn());
  click(credentialEls.tokenSave, saveMatterportApiToken);
  click(credentialEls.tokenClear, forgetMatterportApiToken);
  click(credentialEls.sdkKeySave, saveMatterportSdkKey);
  click(credentialEls.sdkKeyClear, forgetMatterportSdkKey);
  click(credentialEls.catalogUpdate, updateSceneCatalog);
  for (const [input, save] of [
    [credentialEls.tokenInput, saveMatterportApiToken],
    [credentialEls.sdkKeyInput, saveMatterportSdkKey],
  ])
    if (input)
      input.addEventListener("keydown", (event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        save();
      });
}

bindMatterportCredentials();
hooks.startup.push(["matterport.api_token", refreshMatterportApiTokenStatus]);
hooks.startup.push(["matterport.sdk_key", refreshMatterportSdkKeyStatus]);
hooks.startup.push(["scene_catalog.status", refreshSceneCatalogStatus]);
