// Spec files of every kind, written the way people write them (any key order, comments, dotted
// keys, sections that are inline tables canonically and inline tables that are sections), shared by
// the tests of the canonical writer and of the comment scanner.
#pragma once

#include <string>

#include "cv-spec/schema/kinds.hpp"

namespace cv::spec::samples {

// Pairs eighteen hand-written TOML documents with their SpecKind, one document for each kind
// listed, in a constant array that tests can loop over. Nothing here parses or checks the texts,
// so an entry is only data and its correctness shows when a test feeds the text to a reader. The
// entries do not depend on each other for parsing: names such as "checkout" or "prom-remote" recur
// across them, but each text is a complete document with its own apiVersion, kind, metadata and
// spec. A layout found in a single entry leaves the tests once that entry is dropped.
struct SourceFile {
    // Repeats the kind line inside the text, and nothing here compares the two. When an entry is
    // copied to make a new one, both must be changed together, or a test would handle the text as
    // another kind.
    SpecKind kind;
    // The whole document, byte for byte, as a raw literal: it starts right after the opening
    // parenthesis, so there is no leading blank line, and it ends with a newline. The first
    // parenthesis followed directly by a double quote ends the literal. The Template text may hold
    // "avg(cpu_usage_idle) < 100", where a space follows the parenthesis, but an expression ending
    // in a parenthesis just before its closing quote would need a raw string delimiter.
    std::string text;
};

// The size is deduced, so a range loop picks up a new entry without further edits, and inline lets
// several test sources include the header and share one array. Some details are easy to lose in an
// edit. The hash in "#user" sits inside a multi-line string and is no comment, while "# owning
// team" follows a value on its line and is one. Quoted keys such as "inputs.disk" and "orders.csv"
// hold a dot that does not split them. The threshold default is 90.0, a float, and writing it as
// 90 would make it an integer.
inline const SourceFile corpus[] = {
    {SpecKind::Layer, R"(# Web tier telemetry
kind = "Layer"
apiVersion = "corvalith/v1"

[metadata]
owner = "web-team"   # owning team
name = "web-frontend"
labels = { tier = "frontend", "app.kubernetes.io/name" = "web" }

[spec]
agentKind = "telegraf"
precedence = 100
routes = ["prom-remote"]
selector.matchLabels = { role = "web" }
tags = { env = "prod", region = "eu-west-1" }
upgradeTo = "1.30.1"

# defaults for every use
[spec.useDefaults.tags]
team = "web"

[spec.uses.cpu]
template = "cpu-basic"
with = { interval = "10s", percpu = false, totalcpu = true }
notes = """
Collect CPU.
Alert at 90%.
"""

[spec.instances."inputs.disk"]
mount_points = ["/", "/var"]
ignore_fs = ["tmpfs"]
)"},
    {SpecKind::Route, R"(apiVersion = "corvalith/v1"
kind = "Route"
[metadata]
name = "prom-remote"
owner = "obs"
[spec]
agentKind = "vector"
usableBy = { teams = ["web-team", "db-team"] }
[spec.output]
type = "prometheus_remote_write"
endpoint = "https://prom.example/api/v1/write"
[spec.output.auth]
strategy = "bearer"
token = { secretRef = "PROM_TOKEN" }
)"},
    {SpecKind::Secret, R"(apiVersion = "corvalith/v1"
kind = "Secret"
[metadata]
name = "PROM_TOKEN"
owner = "obs"
[spec]
minAssurance = "hardware"
grant = { teams = ["obs"] }
source = { vault = "kv/prom" }
allowInUnreviewed = false
)"},
    {SpecKind::Test, R"(apiVersion = "corvalith/v1"
kind = "Test"
[metadata]
name = "checkout"
owner = "web-team"
description = "Buys one item"
[spec]
timeout = "2m"
environments = ["staging", "prod-*"]
evidence = "failure"
script = '''
import { test } from "corvalith";
test("buy", async (page) => {
  await page.goto("/cart");
});
'''
[spec.browser]
startUrl = "https://shop.example/{{param.path}}"
viewport = { width = 1280, height = 800 }
locale = "en-GB"
[[spec.browser.cookies]]
value = "1"
name = "consent"
[spec.secrets]
PASSWORD = { secretRef = "SHOP_PASSWORD" }
[spec.params.path]
type = "string"
default = "home"
[spec.files]
"orders.csv" = { base64 = "aWQKMQo=" }
)"},
    {SpecKind::TestModule, R"(apiVersion = "corvalith/v1"
kind = "TestModule"
[metadata]
name = "helpers"
owner = "web-team"
[spec]
script = """
export function login(page) {
  return page.fill("#user", "x");
}
"""
)"},
    {SpecKind::Monitor, R"(apiVersion = "corvalith/v1"
kind = "Monitor"
[metadata]
name = "checkout-5m"
owner = "web-team"
[spec]
test = "checkout"
interval = "5m"
environment = "prod-eu"
params = { path = "basket" }
)"},
    {SpecKind::Suite, R"(apiVersion = "corvalith/v1"
kind = "Suite"
[metadata]
name = "nightly"
owner = "web-team"
[spec]
tests = ["checkout", "login"]
schedule = "0 2 * * *"
timezone = "Europe/Berlin"
matrix = { browser = ["chromium", "firefox"], size = [1, 2] }
matrixExclude = [{ browser = "firefox", size = 2 }]
retries = 1
failFast = true
# the cases
[[spec.cases]]
params = { path = "a" }
name = "a"
[[spec.cases]]
name = "b"
[[spec.notify]]
url = "https://hooks.example/x"
kind = "webhook"
on = ["failed"]
)"},
    {SpecKind::Usage, R"(apiVersion = "corvalith/v1"
kind = "Usage"
[metadata]
name = "desktop-apps"
owner = "it"
[spec]
interval = "1h"
port = 9999
apps = ["excel", "word"]
selector = { matchLabels = { os = "windows" } }
)"},
    {SpecKind::Workload, R"(apiVersion = "corvalith/v1"
kind = "Workload"
[metadata]
name = "collector"
owner = "platform"
[spec]
connector = "k8s-prod"
agentKind = "alloy"
replicas = 2
labels = { app = "collector" }
ports = [{ name = "http", containerPort = 12345 }]
[spec.resources.requests]
cpu = "100m"
memory = "128Mi"
[[spec.env]]
name = "MODE"
value = "cluster"
)"},
    {SpecKind::RolloutPolicy, R"(apiVersion = "corvalith/v1"
kind = "RolloutPolicy"
[metadata]
name = "default"
owner = "platform"
[spec]
appliesTo = { matchLabels = { env = "prod" } }
[[spec.stages]]
bakeTime = "30m"
name = "canary"
selector = { matchLabels = { ring = "0" } }
[[spec.stages]]
name = "rest"
[spec.guardrails]
maxFailures = 3
)"},
    {SpecKind::ApprovalPolicy, R"(apiVersion = "corvalith/v1"
kind = "ApprovalPolicy"
[metadata]
name = "prod-change"
owner = "platform"
[spec]
requireExternalRef = true
externalRefPattern = "^CHG[0-9]+$"
anyHost = { matchLabels = { env = "prod" } }
)"},
    {SpecKind::Settings, R"(apiVersion = "corvalith/v1"
kind = "Settings"
[metadata]
name = "telegraf"
owner = "platform"
[spec]
hostTag = "host"
projectedLabels = ["env", "role"]
heartbeat = { interval = "30s" }
)"},
    {SpecKind::Placement, R"(apiVersion = "corvalith/v1"
kind = "Placement"
[metadata]
name = "syslog-pair"
owner = "platform"
[spec]
count = 2
among = { matchLabels = { role = "syslog" } }
label = "syslog-active"
grace = "10m"
)"},
    {SpecKind::Template, R"(apiVersion = "corvalith/v1"
kind = "Template"
[metadata]
name = "cpu-basic"
owner = "obs"
[spec]
agentKind = "telegraf"
useTag = "cpu"
[spec.params]
interval = { type = "duration", default = "10s" }
threshold = { type = "number", default = 90.0, alert = true, description = "percent" }
[spec.instances."inputs.cpu"]
interval = { param = "interval" }
percpu = true
[spec.alerts.HighCpu]
window = "5m"
expr = "avg(cpu_usage_idle) < 100 - $param.threshold"
for = "10m"
summary = "CPU busy"
labels = { severity = "warning" }
)"},
    {SpecKind::Targets, R"(apiVersion = "corvalith/v1"
kind = "Targets"
[metadata]
name = "routers"
owner = "net"
[spec]
key = "address"
max = 500
attrs = { site = "string" }
source = { csv = "routers.csv" }
)"},
    {SpecKind::Pipeline, R"(apiVersion = "corvalith/v1"
kind = "Pipeline"
[metadata]
name = "beats-in"
owner = "obs"
[spec]
layer = "logstash-main"
inputs = ["beats"]
url = "https://es.example:9200"
username = "ingest"
password = "ES_PASSWORD"
)"},
    {SpecKind::Attachment, R"(apiVersion = "corvalith/v1"
kind = "Attachment"
[metadata]
name = "iis-logs"
owner = "web-team"
[spec]
agentKind = "elastic-agent"
pipeline = "beats-in"
input = "filestream"
enabled = true
measurements = ["requests", "errors"]
)"},
    {SpecKind::Environment, R"(apiVersion = "corvalith/v1"
kind = "Environment"
[metadata]
name = "prod-eu"
owner = "web-team"
[spec]
selector = { matchLabels = { env = "prod", region = "eu" } }
[spec.values]
baseUrl = "https://eu.shop.example"
retries = 3
)"},
};

}  // namespace cv::spec::samples
