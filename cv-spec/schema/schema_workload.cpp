// Field tables of the Workload records.
#include "cv-spec/schema/schema_workload.hpp"

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// Each table in this namespace pairs a member pointer with the key that holds the member in a
// document. Renaming a member therefore changes only the pointer, while editing the quoted text
// changes the document form itself. An explicit specialisation has to be declared before the first
// use that would instantiate it, so the table of a new record belongs above the entry at the end.
template <>
struct Schema<WorkloadKeyPath> {
    static constexpr std::string_view name = "WorkloadKeyPath";
    static constexpr auto fields =
        std::make_tuple(req<&WorkloadKeyPath::key>("key"), req<&WorkloadKeyPath::path>("path"));
};

// WorkloadProjection uses this one record for both `configMap` and `secret`, so a key added or
// renamed here changes both forms at once.
template <>
struct Schema<WorkloadProjectedObject> {
    static constexpr std::string_view name = "WorkloadProjectedObject";
    static constexpr auto fields = std::make_tuple(req<&WorkloadProjectedObject::name>("name"),
                                                   opt<&WorkloadProjectedObject::items>("items"),
                                                   opt<&WorkloadProjectedObject::optional>("optional"));
};

// The record spells the member `field_path` and the document spells it `fieldPath`.
// WorkloadFieldRef has the same key in a table of its own, so a change of spelling has to be made
// in both.
template <>
struct Schema<WorkloadFieldPath> {
    static constexpr std::string_view name = "WorkloadFieldPath";
    static constexpr auto fields = std::make_tuple(req<&WorkloadFieldPath::path>("path"),
                                                   req<&WorkloadFieldPath::field_path>("fieldPath"));
};

// `items` is req here but opt in WorkloadProjectedObject. The lists also differ in their elements:
// these pair `path` with `fieldPath`, those pair `key` with `path`.
template <>
struct Schema<WorkloadDownwardApi> {
    static constexpr std::string_view name = "WorkloadDownwardApi";
    static constexpr auto fields = std::make_tuple(req<&WorkloadDownwardApi::items>("items"));
};

// With three opt entries the table puts no limit on how many sources one projection sets; such a
// rule cannot be read from here. The key is `downwardAPI` with three capitals, as Kubernetes
// spells it, not the `downwardApi` that the member name suggests.
template <>
struct Schema<WorkloadProjection> {
    static constexpr std::string_view name = "WorkloadProjection";
    static constexpr auto fields = std::make_tuple(opt<&WorkloadProjection::config_map>("configMap"),
                                                   opt<&WorkloadProjection::secret>("secret"),
                                                   opt<&WorkloadProjection::downward_api>("downwardAPI"));
};

template <>
struct Schema<WorkloadProjected> {
    static constexpr std::string_view name = "WorkloadProjected";
    static constexpr auto fields = std::make_tuple(req<&WorkloadProjected::sources>("sources"));
};

// The opt entries in these tables bind a std::optional, a vector or a StringMap, types with an
// empty state of their own. Here that keeps an `emptyDir` without settings apart from a volume
// that has no `emptyDir` at all.
template <>
struct Schema<WorkloadEmptyDir> {
    static constexpr std::string_view name = "WorkloadEmptyDir";
    static constexpr auto fields = std::make_tuple(opt<&WorkloadEmptyDir::size_limit>("sizeLimit"),
                                                   opt<&WorkloadEmptyDir::medium>("medium"));
};

// `read_only` is a plain bool with no empty state, so it is listed with always, not opt. Its
// initialiser is true: a volume that leaves out `readOnly` is read-only, and a writable mount has
// to say false. `configMap`, `secret` and `persistentVolumeClaim` are plain texts here, unlike the
// tables of the same names inside a projection.
template <>
struct Schema<WorkloadVolume> {
    static constexpr std::string_view name = "WorkloadVolume";
    static constexpr auto fields = std::make_tuple(
        req<&WorkloadVolume::name>("name"), req<&WorkloadVolume::mount_path>("mountPath"),
        always<&WorkloadVolume::read_only>("readOnly"), opt<&WorkloadVolume::config_map>("configMap"),
        opt<&WorkloadVolume::secret>("secret"),
        opt<&WorkloadVolume::persistent_volume_claim>("persistentVolumeClaim"),
        opt<&WorkloadVolume::empty_dir>("emptyDir"), opt<&WorkloadVolume::projected>("projected"));
};

// Both `configMapKeyRef` and `secretKeyRef` are read through this table. It picks a single key, so
// `key` is req, where WorkloadProjectedObject has an opt list of items.
template <>
struct Schema<WorkloadKeyRef> {
    static constexpr std::string_view name = "WorkloadKeyRef";
    static constexpr auto fields =
        std::make_tuple(req<&WorkloadKeyRef::name>("name"), req<&WorkloadKeyRef::key>("key"),
                        opt<&WorkloadKeyRef::optional>("optional"));
};

template <>
struct Schema<WorkloadFieldRef> {
    static constexpr std::string_view name = "WorkloadFieldRef";
    static constexpr auto fields = std::make_tuple(req<&WorkloadFieldRef::field_path>("fieldPath"));
};

template <>
struct Schema<WorkloadResourceFieldRef> {
    static constexpr std::string_view name = "WorkloadResourceFieldRef";
    static constexpr auto fields = std::make_tuple(req<&WorkloadResourceFieldRef::resource>("resource"),
                                                   opt<&WorkloadResourceFieldRef::divisor>("divisor"));
};

// Each of the four references has its own key, and the member that is set tells which kind of
// source was given. A fifth kind needs a member in the record, an entry here and a table for its
// type.
template <>
struct Schema<WorkloadEnvSource> {
    static constexpr std::string_view name = "WorkloadEnvSource";
    static constexpr auto fields =
        std::make_tuple(opt<&WorkloadEnvSource::config_map_key_ref>("configMapKeyRef"),
                        opt<&WorkloadEnvSource::secret_key_ref>("secretKeyRef"),
                        opt<&WorkloadEnvSource::field_ref>("fieldRef"),
                        opt<&WorkloadEnvSource::resource_field_ref>("resourceFieldRef"));
};

// `value` and `valueFrom` are both opt and independent in this table, so it accepts the name of a
// variable with neither or both as far as field presence goes.
template <>
struct Schema<WorkloadEnv> {
    static constexpr std::string_view name = "WorkloadEnv";
    static constexpr auto fields =
        std::make_tuple(req<&WorkloadEnv::name>("name"), opt<&WorkloadEnv::value>("value"),
                        opt<&WorkloadEnv::value_from>("valueFrom"));
};

template <>
struct Schema<WorkloadRoute> {
    static constexpr std::string_view name = "WorkloadRoute";
    static constexpr auto fields =
        std::make_tuple(opt<&WorkloadRoute::name>("name"), opt<&WorkloadRoute::host>("host"));
};

// `port` is req, so the initial 0 of the record is not meant as a usable default, in contrast to
// `replicas` or `maxSkew`.
template <>
struct Schema<WorkloadPort> {
    static constexpr std::string_view name = "WorkloadPort";
    static constexpr auto fields =
        std::make_tuple(req<&WorkloadPort::name>("name"), req<&WorkloadPort::port>("port"),
                        opt<&WorkloadPort::protocol>("protocol"), opt<&WorkloadPort::routes>("routes"));
};

template <>
struct Schema<WorkloadResources> {
    static constexpr std::string_view name = "WorkloadResources";
    static constexpr auto fields = std::make_tuple(opt<&WorkloadResources::requests>("requests"),
                                                   opt<&WorkloadResources::limits>("limits"));
};

// `port` is text here but a number in WorkloadPort, so the two entries of the same name are not
// interchangeable.
template <>
struct Schema<WorkloadPodMonitor> {
    static constexpr std::string_view name = "WorkloadPodMonitor";
    static constexpr auto fields =
        std::make_tuple(req<&WorkloadPodMonitor::port>("port"), opt<&WorkloadPodMonitor::path>("path"),
                        opt<&WorkloadPodMonitor::interval>("interval"),
                        opt<&WorkloadPodMonitor::scrape_timeout>("scrapeTimeout"));
};

// `max_skew` is a plain integer that starts at 1, hence always and not opt: an entry with only
// `topologyKey` has a skew of 1.
template <>
struct Schema<WorkloadSpread> {
    static constexpr std::string_view name = "WorkloadSpread";
    static constexpr auto fields = std::make_tuple(
        req<&WorkloadSpread::topology_key>("topologyKey"), always<&WorkloadSpread::max_skew>("maxSkew"),
        opt<&WorkloadSpread::when_unsatisfiable>("whenUnsatisfiable"));
};

// The member is called `op` because `operator` is a C++ keyword and cannot name a member; the
// document key keeps the full word.
template <>
struct Schema<Toleration> {
    static constexpr std::string_view name = "Toleration";
    static constexpr auto fields =
        std::make_tuple(opt<&Toleration::key>("key"), opt<&Toleration::op>("operator"),
                        opt<&Toleration::value>("value"), opt<&Toleration::effect>("effect"));
};

template <>
struct Schema<WorkloadPersistence> {
    static constexpr std::string_view name = "WorkloadPersistence";
    static constexpr auto fields = std::make_tuple(req<&WorkloadPersistence::size>("size"),
                                                   opt<&WorkloadPersistence::storage_class>("storageClass"));
};

// All eighteen members of Workload have an entry here. A member added to the struct alone would
// still compile and take part in its operator==, but it would have no document key, so the two
// lists have to grow together.
template <>
struct Schema<Workload> {
    static constexpr std::string_view name = "Workload";
    static constexpr auto fields = std::make_tuple(
        req<&Workload::connector>("connector"), req<&Workload::agent_kind>("agentKind"),
        req<&Workload::version>("version"), opt<&Workload::image>("image"),
        always<&Workload::replicas>("replicas"), opt<&Workload::labels>("labels"),
        opt<&Workload::pod_annotations>("podAnnotations"), opt<&Workload::ports>("ports"),
        opt<&Workload::resources>("resources"), opt<&Workload::persistence>("persistence"),
        opt<&Workload::volumes>("volumes"), opt<&Workload::max_unavailable>("maxUnavailable"),
        opt<&Workload::node_selector>("nodeSelector"), opt<&Workload::tolerations>("tolerations"),
        opt<&Workload::priority_class_name>("priorityClassName"),
        opt<&Workload::topology_spread>("topologySpread"), opt<&Workload::env>("env"),
        opt<&Workload::pod_monitor>("podMonitor"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

// This stands after the tables, and outside the schema namespace, because the nested
// specialisations must already be declared when reading a Workload instantiates them.
CV_SPEC_SCHEMA_ENTRY(Workload);

}  // namespace cv::spec
