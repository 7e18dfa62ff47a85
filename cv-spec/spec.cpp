// Spec documents, schema and validation live here.
namespace cv::spec {}
