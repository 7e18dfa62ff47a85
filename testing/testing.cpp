// Test helpers live here.
namespace cv::testing {}
